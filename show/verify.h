#pragma once

namespace show {

// Tells whether DURADUD.DAT in directory is exactly the record that the upgrade makes from the
// legacy record in DURADUD.OLD there, both found as the upgrade finds them (in any case of
// letters), and otherwise which fields differ; gives the exit status. Without a directory, the
// current one; with one, messages name its files through it.
int verify(const char* directory, bool json);

}  // namespace show
