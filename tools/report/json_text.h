// Values of the JSON documents the tools write.
#ifndef NUBRA_JSON_TEXT_H
#define NUBRA_JSON_TEXT_H

#include <string>

// The text as a JSON string, quotes included; control bytes escaped.
std::string json_string(const std::string& s);

// The number with six decimals; null when it is not finite.
std::string json_number(double v);

#endif
