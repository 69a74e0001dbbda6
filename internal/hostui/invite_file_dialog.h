// The dialog in which the user picks a local invite.json.
//
// Before consent the program writes nothing, and the toolkit's file dialog would:
// destroying one stores the folders browsed, the history and the view in the user's
// settings (a file under the configuration directory on Linux, the registry on
// Windows). So there is one dialog for the whole process, created on first use and
// never destroyed; the program ends with _Exit. It is the toolkit's own widget
// dialog, not the platform's, whose persisted state and whose language (the
// system's, not Chinese) the program could not control; it is read-only, so that
// nothing can be created, renamed or deleted from it either.
// Creating the dialog still reads those settings; what the read leaves in the
// registry on Windows is removed again (ToolkitSettingsUntouched).
#pragma once

#include <QString>

class QFileDialog;
class QWidget;

namespace vq::hostui {

// The process's one invitation file dialog, set up with the title, the filter and the
// Chinese columns; created on the first call. Only on the UI thread.
QFileDialog& InviteFileDialog();

// Shows the dialog over `owner` and waits for the user: the chosen path, or empty
// when cancelled. The dialog is back without an owner afterwards, so that destroying
// the owner never destroys it.
QString ChooseInviteFile(QWidget& owner);

// Called by an owner that is going away while the dialog may still belong to it.
void ReleaseInviteFileDialog(QWidget& owner);

}  // namespace vq::hostui
