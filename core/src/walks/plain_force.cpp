#include "walks/plain_force.hpp"

namespace tovrik::detail {

std::vector<physics::Wca<double>> crowder_terms(const Scenario& s) {
  std::vector<physics::Wca<double>> terms;
  terms.reserve(s.contact.size());
  for (const double contact : s.contact) terms.push_back(physics::wca_terms(contact, s.eps));
  return terms;
}

namespace {

// The centre of crowder i of a list, as the evaluators take it.
struct Centres {
  const Crowder* crowders;
  physics::Vec3<double> operator()(std::size_t i) const {
    const Crowder& c = crowders[i];
    return {c[0], c[1], c[2]};
  }
};

}  // namespace

physics::Vec3<double> plain_force(const Scenario& s, const physics::Wca<double>& k,
                                  const physics::Vec3<double>& p) {
  return physics::crowder_force<physics::HostRules>(p, s.crowders.size(), Centres{s.crowders.data()},
                                                    s.box_l, k);
}

physics::Vec3<double> plain_force(const Scenario& s, const physics::Wca<double>* terms,
                                  const physics::Vec3<double>& p, double& nearest) {
  return physics::crowder_force<physics::HostRules>(
      p, s.crowders.size(), Centres{s.crowders.data()}, s.box_l,
      [terms](std::size_t i) { return terms[i]; }, nearest);
}

}  // namespace tovrik::detail
