// Texts for the folding searches' tests: the plain way to lower ASCII, and random texts from
// a small alphabet.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace torvane {

inline std::string ascii_lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

// Texts from a small alphabet, so that partial matches and repeats are common, of lengths
// around the vector width.
inline std::string random_text(std::mt19937& random, const std::vector<std::string>& alphabet, std::size_t max_pieces) {
  std::string text;
  const std::size_t pieces = random() % (max_pieces + 1);
  for (std::size_t i = 0; i < pieces; ++i) text += alphabet[random() % alphabet.size()];
  return text;
}

}  // namespace torvane
