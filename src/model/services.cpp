#include "model/services.hpp"

#include "model/text.hpp"

namespace kestrin {
namespace {
ServiceAddresses& current() {
  static ServiceAddresses addresses;
  return addresses;
}
}  // namespace

const ServiceAddresses& services() { return current(); }
void set_services(ServiceAddresses addresses) { current() = std::move(addresses); }

bool is_github_host(std::string_view host) { return ascii_iequals(host, current().github_host); }

}  // namespace kestrin
