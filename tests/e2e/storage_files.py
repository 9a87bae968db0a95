"""Per-task files that the backup client leaves for a module: the task secret and the task's
client-defined storage file, enciphered the way the client does it, with the openssl command line
and its GOST provider (Kuznyechik in counter mode)."""
import subprocess

OPENSSL = "/usr/bin/openssl"
# The first counter block of the product's format: the first two characters of its fixed
# initialisation-vector text; the provider takes the first half of the block.
IV = b"Tq" + bytes(6)


def encipher(secret, plain):
    """`plain` (bytes) enciphered under the key that the task secret `secret` (text) gives."""
    key = secret.encode()[:32].ljust(32, b"\0")
    done = subprocess.run([OPENSSL, "enc", "-provider", "gostprov", "-kuznyechik-ctr",
                           "-K", key.hex(), "-iv", IV.hex()],
                          input=plain, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return done.stdout


def write_task_files(case, task, secret, records):
    """The task secret file of `task` and, unless `records` is None, its storage file holding the
    given record lines (texts)."""
    with open(case.path("/opt/krevanto/var/tasks/task_secret_" + task), "w") as f:
        f.write(secret + "\n")
    if records is None:
        return
    plain = "".join(line + "\n" for line in records).encode()
    with open(case.path("/opt/krevanto/var/tasks/%s.client_defined_storages" % task), "wb") as f:
        f.write(encipher(secret, plain + bytes(16 - len(plain) % 16)))
