// A small, well-formed device whose initialisation answers the job targets put
// before the input's own, so every input reaches the job it is about.
#pragma once

#include <vector>

#include "input_splitter.hpp"

namespace orvik::fuzz {

/// Answers for the five initialisation requests, in the order they are made:
/// computers, static architecture, dynamic architecture, metrics, health probe.
std::vector<Answer> fixed_device_answers();

} // namespace orvik::fuzz
