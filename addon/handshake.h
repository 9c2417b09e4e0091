// The token that marks a run started by the Tracker add-on.
#ifndef ADDON_HANDSHAKE_H
#define ADDON_HANDSHAKE_H

// 31 lowercase letters and digits; compared with its terminator.
const char handshake_token[] = "q4v8kz2m7rt1xw9hc5nb3jd6sa0pgfe";
static_assert(sizeof handshake_token == 32, "the token has 31 characters");

#endif
