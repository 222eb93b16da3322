// Hooks for the window tests: they drive the real window and page from inside the process.
// Every function here must be called on the event loop's thread (from the set-up hook or a
// task posted with ShellHandle::post_to_ui).
#pragma once

#include <functional>
#include <string>

#include "varn/shell/shell.hpp"

namespace varn::shell::testing {

// Runs `body` as the body of an async function in the page's own script world, exactly as the
// page's code would run, and passes the JSON text of its result, or the error's message.
void run_in_page(const ShellHandle& shell, const std::string& body,
                 std::function<void(bool ok, std::string result)> done);

// Script that defines `call(cmd, args)` in the page: a command sent through the page's channel
// as the page's command client sends it, resolving to the reply's envelope. Put before a body
// given to run_in_page.
extern const char* const kPageCall;

// Adds `source` to every document the window loads, run in the page's own script world once the
// document is parsed. What it does is seen only through the page's channel: unlike run_in_page,
// nothing crosses back as a script value, so this process runs no script engine for it (the
// memory benchmark measures the program as the user meets it). From the set-up hook.
void add_page_script(const ShellHandle& shell, const std::string& source);

// Calls `then` once the page has finished loading (at once when it already has).
void when_page_loaded(const ShellHandle& shell, std::function<void()> then);

// Asks the window to close as the user's close button does; the window-event handler may veto.
void request_close(const ShellHandle& shell);

bool window_open(const ShellHandle& shell);

// The window's inner size in logical pixels.
std::pair<int, int> window_size(const ShellHandle& shell);
// Tries to make the window this small; the minimum size holds against it.
void resize_window(const ShellHandle& shell, int width, int height);

}  // namespace varn::shell::testing
