#pragma once
// Addresses of outside services. Each has its real default in the table in
// endpoints.cpp and can be overridden for the whole program by the variable
// QELM_ENDPOINT_<NAME>, read once at first use, so the program runs against
// local peers. Clients still take the address as a constructor argument;
// their default argument is Endpoint("<NAME>").
#include <span>
#include <string>
#include <string_view>

namespace qelm::net {

struct EndpointDef {
  std::string_view name;     // HELIX -> QELM_ENDPOINT_HELIX
  std::string_view builtIn;  // the real address
  std::string_view what;     // one line for the README
};

// Every known endpoint, in table order.
std::span<const EndpointDef> Endpoints();
// The override from the environment, else the built-in address. An unknown
// name gives its override or "" (add a row to the table instead).
std::string Endpoint(std::string_view name);

}  // namespace qelm::net
