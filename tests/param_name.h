// Names of parameterised tests made of their cases' words, never of their
// bytes (a case's bytes hold pointers, which change with every build).
// Header only.
#ifndef NUBRA_TESTS_PARAM_NAME_H
#define NUBRA_TESTS_PARAM_NAME_H

#include <cstddef>
#include <sstream>
#include <string>

namespace test_support {

namespace param_name_detail {

inline void put(std::ostringstream& os, const char* word) { os << (word ? word : "null"); }
inline void put(std::ostringstream& os, const std::string& word) { os << word; }
template <class T>
void put(std::ostringstream& os, const T& word) {
    os << word;
}

}  // namespace param_name_detail

// The case's number, then its words (texts, numbers), each byte that is not
// a letter or digit as "_", cut to 60 bytes: what a test name may hold, the
// same in every build, and unique by the number.
template <class... Words>
std::string param_name(size_t index, const Words&... words) {
    std::ostringstream os;
    os << index;
    ((os << '_', param_name_detail::put(os, words)), ...);
    std::string name = os.str().substr(0, 60);
    for (char& c : name) {
        bool word_byte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!word_byte) c = '_';
    }
    return name;
}

}  // namespace test_support

#endif
