/*
 * Reads the subnet from whichever shape the record holds, without copying it.
 */
#include "qel/net/records/replicate.hpp"

namespace qel::net {

const std::string& RegistryFeedRecord::subnet() const {
  return std::visit([](const auto& shape) -> const std::string& { return shape.subnet; }, value);
}

}  // namespace qel::net
