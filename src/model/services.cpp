#include "model/services.hpp"

namespace kestrin {
namespace {
ServiceAddresses& current() {
  static ServiceAddresses addresses;
  return addresses;
}
}  // namespace

const ServiceAddresses& services() { return current(); }
void set_services(ServiceAddresses addresses) { current() = std::move(addresses); }

}  // namespace kestrin
