#include "walks/plain_force.hpp"

namespace tovrik::detail {

std::vector<physics::Wca<double>> crowder_terms(const Scenario& s) {
  std::vector<physics::Wca<double>> terms;
  terms.reserve(s.contact.size());
  for (const double contact : s.contact) terms.push_back(physics::wca_terms(contact, s.eps));
  return terms;
}

physics::Vec3<double> plain_force(const Scenario& s, const physics::Wca<double>& k,
                                  const physics::Vec3<double>& p) {
  const Crowder* crowders = s.crowders.data();
  return physics::crowder_force<physics::HostRules>(
      p, s.crowders.size(),
      [crowders](std::size_t i) {
        const Crowder& c = crowders[i];
        return physics::Vec3<double>{c[0], c[1], c[2]};
      },
      s.box_l, k);
}

physics::Vec3<double> plain_force(const Scenario& s, const physics::Wca<double>* terms,
                                  const physics::Vec3<double>& p, double& nearest) {
  const Crowder* crowders = s.crowders.data();
  return physics::crowder_force<physics::HostRules>(
      p, s.crowders.size(),
      [crowders](std::size_t i) {
        const Crowder& c = crowders[i];
        return physics::Vec3<double>{c[0], c[1], c[2]};
      },
      s.box_l, [terms](std::size_t i) { return terms[i]; }, nearest);
}

}  // namespace tovrik::detail
