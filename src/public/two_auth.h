#pragma once
// The panel's two-factor login switch and code check (./config/two_auth.json, written by the
// panel settings: "open" and the Base32 "secret_key").
#include <string_view>

namespace pl::pub {

inline constexpr std::string_view kTwoAuthFile = "./config/two_auth.json";

// True only when the file can be read and its "open" is the boolean true.
bool GetTwoAuth();

// False when the file cannot be read. With two-factor login on, true only for a valid
// time-based code of "secret_key" now (one 30-second step either side); otherwise true.
bool CheckTwoAuth(std::string_view code);

}  // namespace pl::pub
