#pragma once

namespace quillora::IconTheme {

// Makes the freedesktop icon theme reachable: Adwaita as the fallback theme, and as the theme
// itself where no desktop names one (offscreen, a bare X server), with the XDG data folders
// searched for it.
void install();

}  // namespace quillora::IconTheme
