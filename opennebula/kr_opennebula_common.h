#pragma once
// The OpenNebula common functions for modules that serve OpenNebula clouds.
#include "opennebula/opennebula_documents.h"
#include "opennebula/opennebula_host_paths.h"
#include "opennebula/opennebula_images.h"
#include "opennebula/opennebula_records.h"
#include "opennebula/opennebula_vm_disks.h"
#include "opennebula/opennebula_vm_lock.h"
#include "opennebula/opennebula_vms.h"
