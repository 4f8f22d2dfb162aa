// Posting to the client's message queue from the engine: the redraw message 0x2402 and WM_COMMAND ids
// (1003, the exit command, and the others). The program installs the poster; the engine never knows who
// drives the queue.
#pragma once

#include <cstdint>
#include <functional>

namespace ravel {

inline constexpr uint32_t kMsgRedraw = 0x2402;   // redraw the domain list and status
inline constexpr uint32_t kMsgCommand = 0x0111;  // WM_COMMAND: id names the command
inline constexpr uint32_t kCmdExit = 1003;       // the main window's exit command

// Receives one post: message number and, for kMsgCommand, the command id (0 otherwise).
using UiPoster = std::function<void(uint32_t message, uint32_t id)>;

// Installs the poster (an empty function removes it). Any thread; the poster may be called from any
// thread of the engine and must not block.
void SetUiPoster(UiPoster poster);

// Posts message/id to the installed poster. With none installed the post is logged and dropped. Any
// thread; never blocks beyond the poster itself. Returns whether a poster took it.
bool PostToUi(uint32_t message, uint32_t id = 0);

}  // namespace ravel
