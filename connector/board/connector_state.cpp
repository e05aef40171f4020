/*
 * Defines the shared options, hub and board list that the header declares.
 */
#include "board/connector_state.h"

nlohmann::ordered_json options = nlohmann::ordered_json::object();
Hub hub;
BoardList bl;
