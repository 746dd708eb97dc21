// The permission sets of the window's page: which shell plug-in commands ("plugin:{name}|
// {command}") the main window's own-origin page may call. The program's own commands are
// under none and go to the dispatcher. Pure; safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace varnica::shell {

// True iff a grant names `command`.
bool plugin_command_granted(std::string_view command);

// The origin the page must have for any call: "http://127.0.0.1:{port}".
std::string own_origin(std::uint16_t port);

// True iff `page_uri` (the main frame's address as the web view reports it) lies on exactly
// the own origin.
bool is_own_origin_page(std::string_view page_uri, std::uint16_t port);

// True iff `page_uri` is one of the program's own documents: on the own origin and not under
// "/remote", where the same origin relays another server's content.
bool is_app_document(std::string_view page_uri, std::uint16_t port);

}  // namespace varnica::shell
