/*
 * Holds 2^n complex amplitudes, indexed so that bit j is the value of qubit j, and applies gates
 * to them in place. Each gate walks the whole array, so its cost doubles with every added qubit.
 * Sampling works from the probabilities of the current state and leaves the amplitudes alone, so
 * more gates or samples may follow.
 */
#include "state_vector.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace emulator {

StateVector::StateVector(std::size_t qubits) : qubits_(qubits) {
  if (qubits > max_qubits) {
    throw std::length_error("at most " + std::to_string(max_qubits) + " qubits can be simulated");
  }
  // The limit check comes first because this allocation doubles with each qubit; zero qubits give
  // one amplitude.
  amplitudes_.assign(std::size_t{1} << qubits, {0.0, 0.0});
  amplitudes_[0] = 1.0;
}

void StateVector::prx(std::size_t qubit, double angle, double phase) {
  const double c = std::cos(angle / 2.0);
  const double s = std::sin(angle / 2.0);
  const std::complex<double> minus_i{0.0, -1.0};
  const std::complex<double> m00 = c;
  const std::complex<double> m01 = minus_i * std::polar(s, -phase);
  const std::complex<double> m10 = minus_i * std::polar(s, phase);
  const std::complex<double> m11 = c;
  const std::size_t bit = std::size_t{1} << qubit;
  for (std::size_t i = 0; i < amplitudes_.size(); ++i) {
    // Visits each pair once, from the index with the bit clear: for qubit 1, indices 0, 1, 4, 5
    // pair with 2, 3, 6, 7.
    if ((i & bit) != 0) {
      continue;
    }
    const auto a0 = amplitudes_[i];
    const auto a1 = amplitudes_[i | bit];
    amplitudes_[i] = m00 * a0 + m01 * a1;
    amplitudes_[i | bit] = m10 * a0 + m11 * a1;
  }
}

void StateVector::cz(std::size_t a, std::size_t b) {
  const std::size_t mask = (std::size_t{1} << a) | (std::size_t{1} << b);
  for (std::size_t i = 0; i < amplitudes_.size(); ++i) {
    if ((i & mask) == mask) {
      amplitudes_[i] = -amplitudes_[i];
    }
  }
}

std::vector<double> StateVector::probabilities() const {
  std::vector<double> p(amplitudes_.size());
  std::transform(amplitudes_.begin(), amplitudes_.end(), p.begin(),
                 [](const std::complex<double> &a) { return std::norm(a); });
  return p;
}

std::vector<std::uint64_t> StateVector::sample(std::size_t shots, std::mt19937_64 &rng) const {
  std::vector<double> cumulative = probabilities();
  double total = 0.0;
  for (auto &p : cumulative) {
    // Rounding leaves tiny weights on states the circuit cannot reach; never sample them.
    total += p < 1e-12 ? 0.0 : p;
    p = total;
  }
  std::uniform_real_distribution<double> uniform(0.0, total);
  std::vector<std::uint64_t> outcomes;
  outcomes.reserve(shots);
  for (std::size_t shot = 0; shot < shots; ++shot) {
    const double u = uniform(rng);
    // Finds the first sum strictly above u, so a state of zero weight is passed over: weights 0.5,
    // 0, 0.5 and u = 0.5 give index 2.
    auto it = std::upper_bound(cumulative.begin(), cumulative.end(), u);
    if (it == cumulative.end()) {
      --it;
    }
    outcomes.push_back(static_cast<std::uint64_t>(it - cumulative.begin()));
  }
  return outcomes;
}

} // namespace emulator
