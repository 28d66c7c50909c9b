/*
 * Builds one WCA term per contact distance of the scenario, in the order of s.contact, all sharing
 * s.eps.
 */
#include "walks/plain_force.hpp"

namespace tovrik::detail {

std::vector<physics::Wca<double>> crowder_terms(const Scenario& s) {
  std::vector<physics::Wca<double>> terms;
  terms.reserve(s.contact.size());
  for (const double contact : s.contact) terms.push_back(physics::wca_terms(contact, s.eps));
  return terms;
}

}  // namespace tovrik::detail
