#pragma once

// The tool's own messages go to standard error, each on one line after the tool's name.

#include <cstdio>
#include <string>

// `text` with every control character written out (\x1b, \u009b), so that what a user or a peer
// typed cannot move the cursor, clear the screen or end the line it is quoted on; the rest of
// UTF-8 (a name in any script) stays as it is.
inline std::string printable(const std::string& text) {
  std::string out;
  char code[8];
  for (size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    const auto next = k + 1 < text.size() ? static_cast<unsigned char>(text[k + 1]) : 0;
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // C1 controls: U+0080 to U+009F
      std::snprintf(code, sizeof code, "\\u%04x", next);
      out += code;
      ++k;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

inline void fail(const std::string& message) {
  std::fprintf(stderr, "probe_client: %s\n", printable(message).c_str());
}

// "1 sweep", "2 sweeps", "0 lines": a count with its noun in the right number.
inline std::string counted(unsigned long long n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}
