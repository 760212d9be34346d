// Opening a web address with the desktop's default handler, as the web page commands do it.
//
// The desktop's handler table (GIO: the application set for the address's scheme) comes first.
// Where it has no application for http or https addresses at all, the address goes where
// `xdg-open` would send it: each command the BROWSER variable names, in order, then the program
// xdg-open found on PATH. Every program is started directly, never through a shell, with the
// address as one argument of its own; it is not waited for (a browser may run for as long as the
// player keeps it), so a program that started is an address handed over.
//
// Only http and https addresses ever reach BROWSER or xdg-open; the commands open nothing but the
// service's fixed https addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace qelvo::runtime {

// The commands a BROWSER value names for `address`, in order, each as its words (the program
// first). The value is a colon-separated list; an entry is split into words at blanks, as the
// shell splits an unquoted word (no quoting, no patterns), and an entry without words is passed
// over. In an entry that holds "%s", the first "%s" becomes the address, any later one nothing
// and "%%" a "%" (printf with the address as its one argument); a word left empty is dropped.
// Any other entry gets the address as its last word.
std::vector<std::vector<std::string>> browser_commands(std::string_view browser,
                                                       std::string_view address);

// Opens `address`. The failure's text is the handler's own; where the desktop has no application
// for the address's scheme, it says so, and for http and https what BROWSER and PATH lacked.
Status<std::string> open_web_address(const std::string& address);

}  // namespace qelvo::runtime
