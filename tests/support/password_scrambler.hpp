#pragma once
// Forwards to the game client library in client/, where the password scrambler now lives.
#include "client/password_scrambler.hpp"
