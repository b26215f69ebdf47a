#pragma once
// Forwards to the game client library in client/, where the scripted client now lives.
#include "client/lobby_client.hpp"
