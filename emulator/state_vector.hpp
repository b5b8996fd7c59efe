// A small dense state-vector simulator for "prx", "cz" and computational-basis sampling.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace emulator {

class StateVector {
public:
  /// Largest register the emulator simulates (2^20 amplitudes, 16 MiB).
  static constexpr std::size_t max_qubits = 20;

  /// All qubits in |0>; throws std::length_error above max_qubits.
  explicit StateVector(std::size_t qubits);

  std::size_t qubits() const { return qubits_; }

  /// Rotation by `angle` radians about the axis cos(phase) X + sin(phase) Y of the Bloch sphere.
  void prx(std::size_t qubit, double angle, double phase);
  /// Controlled-Z: negates the amplitudes where both qubits are 1.
  void cz(std::size_t a, std::size_t b);

  /// Probability of each basis state; bit j of the index is qubit j.
  std::vector<double> probabilities() const;

  /// Draws `shots` basis states from the current state.
  std::vector<std::uint64_t> sample(std::size_t shots, std::mt19937_64 &rng) const;

private:
  std::size_t qubits_;
  std::vector<std::complex<double>> amplitudes_;
};

} // namespace emulator
