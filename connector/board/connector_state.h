#pragma once

#include "board/board_handler.h"
#include "board/hub.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

// The process-wide objects that board tasks, discovery and connections share. They are touched
// only from the one event-loop thread.

// The validated options read at start-up: Sliding, FrontPanel, Brightness (file order kept).
extern nlohmann::ordered_json options;

// The one message hub.
extern Hub hub;

// The board list in discovery order. Shared ownership: a dropped board lives on until its task
// has ended, then its port closes with it.
using BoardList = std::vector<std::shared_ptr<BoardHandler>>;
extern BoardList bl;
