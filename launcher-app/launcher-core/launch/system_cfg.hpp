// The game client's configuration file system.cfg in the "Qelvo" folder of the user's Documents
// folder. Before every game start the launcher sets the interface language, skips the intro movie
// when asked, and adds a sound and windowed-display default block when the file has none; every
// other line stays as it was.
//
// Safety: the file and the "Qelvo" folder are never followed when they are links. A "Qelvo" folder
// that is a link or not a folder, and a system.cfg that is a folder, a link, a FIFO, socket or
// device, are refused with UnsafePath and nothing is read or written through them. The Documents
// folder itself is the user's choice and may be reached through links. The new content replaces
// the file in one crash-safe step (temporary sibling, sync, rename), so a failure leaves the old
// file as it was.
#pragma once

#include <string>
#include <string_view>

#include "launcher-core/launch/launch_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::launch {

inline constexpr char kSystemCfgRelativePath[] = "Qelvo/system.cfg";
// The temporary name of earlier writers; a plain file left under it long enough is removed.
inline constexpr char kSystemCfgLegacyTemporary[] = ".system.cfg.qelvo-new";

// The merged text (pure): lines split at LF (a CR before the LF goes with it; a last line without
// LF is kept as it is); the first "locale = " line (after leading Unicode white space) becomes
// "\tlocale = <locale>" and later ones are dropped; with skip_intro the first "login_first_movie =
// " line becomes "login_first_movie = 1" and later ones are dropped; every other line is kept. Then
// appended, in this order: "option_sound = 4" when no line starts with "option_sound = "; the
// display block when no line starts with "r_driver = "; "login_first_movie = 1" (skip_intro) and
// the locale line when they were not written. Lines end in LF, the text with one LF.
std::string merge_system_cfg(std::string_view old_text, std::string_view locale, bool skip_intro);

// Brings the file at `path` (normally <Documents>/Qelvo/system.cfg) up to date:
//  1. the locale must be 1 to 16 bytes of ASCII letters, digits and "_" (InvalidLocale; nothing is
//     touched before this check);
//  2. the missing folders are made, the file's own folder never through a link (UnsafePath);
//  3. the current file is read (absent: empty text); not a plain file: UnsafePath; not valid
//     UTF-8 or unreadable: Io;
//  4. what interrupted writes left in the folder is cleared, best effort (a leftover that cannot
//     be removed never fails the write): a plain file under the earlier writers' temporary name
//     that has not changed for files::kLeftoverMinimumAge, and, by the replacement itself, its
//     temporaries of system.cfg whose writer has ended (files/leftover_temporaries.hpp); links,
//     folders and the temporaries of writes that may still run stay;
//  5. the merged text replaces it (files/replace.hpp).
Status<SystemCfgError> write_system_cfg(const std::string& path, std::string_view locale,
                                        bool skip_intro);

}  // namespace qelvo::launch
