#pragma once
// The addresses that stand for "no address" in each IP family.
#include <string>

namespace krevanto_common {
namespace null_ip_addrs {

const std::string NULL_IPV4_ADDR = "0.0.0.0";
const std::string NULL_IPV6_ADDR = "::";

}  // namespace null_ip_addrs
}  // namespace krevanto_common
