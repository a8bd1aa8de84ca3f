/*
 * Shows the message boxes of IDialogs as modal Qt boxes over the parent widget, turning the
 * pressed button into a TAnswer.
 */
#include "gui/dialogs.h"

#include <QMessageBox>

namespace jov::gui {

namespace {
// Converts UTF-8 bytes with their explicit length, so the text need not end in a zero byte.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
}  // namespace

TAnswer TQtDialogs::Ask(const std::string& text, bool withCancel) {
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
    if (withCancel) buttons |= QMessageBox::Cancel;
    switch (QMessageBox::question(parent_, QStringLiteral("Confirmation"), Q(text), buttons)) {
        case QMessageBox::Yes:
            return TAnswer::Yes;
        case QMessageBox::No:
            return TAnswer::No;
        // Any other outcome, such as closing the box, counts as Cancel when Cancel was offered and
        // as No otherwise.
        default:
            return withCancel ? TAnswer::Cancel : TAnswer::No;
    }
}

void TQtDialogs::Warn(const std::string& text) {
    QMessageBox::warning(parent_, QStringLiteral("Warning"), Q(text));
}

void TQtDialogs::Inform(const std::string& text) {
    QMessageBox::information(parent_, QStringLiteral("Information"), Q(text));
}

void TQtDialogs::Error(const std::string& title, const std::string& text) {
    QMessageBox::critical(parent_, Q(title), Q(text));
}

}  // namespace jov::gui
