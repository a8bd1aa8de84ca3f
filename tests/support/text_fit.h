// Checks that every text a window shows is whole in its control: no label, check box, button,
// edit, spin box or list item cuts its text, so that what a person reads is what the program
// says. Widgets hidden in the window are left out.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>

#include <string>

namespace jovtest {

// Names a widget in a failure message: its objectName when set, else its class name, so an unnamed
// widget still points to a type.
inline std::string WidgetName(const QWidget& w) {
    return (w.objectName().isEmpty() ? std::string(w.metaObject()->className())
                                     : w.objectName().toStdString());
}

// The text of a control without its mnemonic marks.
inline QString Shown(QString text) {
    // A doubled "&&" is a literal ampersand, so it is parked as \x01 while the single mnemonic
    // marks are removed, then put back; "Save && &Quit" becomes "Save & Quit".
    return text.replace(QStringLiteral("&&"), QStringLiteral("\x01"))
        .remove(QLatin1Char('&'))
        .replace(QLatin1Char('\x01'), QLatin1Char('&'));
}

inline void ExpectTextsFit(QWidget& window) {
    for (QWidget* w : window.findChildren<QWidget*>()) {
        // Visibility is judged relative to the window, so the check works before the window itself
        // is shown.
        if (!w->isVisibleTo(&window)) continue;
        const QFontMetrics fm = w->fontMetrics();
        if (auto* label = qobject_cast<QLabel*>(w)) {
            // A word-wrapped label breaks its text over lines instead of cutting it, so only
            // single-line labels are measured.
            if (label->text().isEmpty() || label->wordWrap()) continue;
            const int need = fm.horizontalAdvance(label->text()) + 2 * label->margin();
            EXPECT_LE(need, label->contentsRect().width())
                << WidgetName(*label) << ": \"" << label->text().toStdString() << "\"";
        } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
            // The size hint already includes the indicator and the spacing the style adds next to
            // the text.
            EXPECT_LE(check->sizeHint().width(), check->width())
                << WidgetName(*check) << ": \"" << check->text().toStdString() << "\"";
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            // The text is measured without mnemonic marks, plus the style's button margin on each
            // side.
            const int need = fm.horizontalAdvance(Shown(button->text())) +
                             2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin);
            EXPECT_LE(need, button->width())
                << WidgetName(*button) << ": \"" << button->text().toStdString() << "\"";
        } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
            EXPECT_LE(fm.horizontalAdvance(Shown(group->title())) + 16, group->width())
                << WidgetName(*group) << ": \"" << group->title().toStdString() << "\"";
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            // Only normally echoed, non-empty text is measured, since a password echo shows other
            // glyphs.
            if (edit->echoMode() != QLineEdit::Normal || edit->text().isEmpty()) continue;
            // The edit inside a spin box is skipped here; the spin box branch below checks the
            // whole control by its minimum size hint.
            if (qobject_cast<QAbstractSpinBox*>(edit->parentWidget())) continue;
            const QMargins m = edit->textMargins();
            // Text width plus the text margins, 2 px of padding and the frame width on each side.
            const int need = fm.horizontalAdvance(edit->text()) + m.left() + m.right() + 2 * 2 +
                             2 * edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
            EXPECT_LE(need, edit->width())
                << WidgetName(*edit) << ": \"" << edit->text().toStdString() << "\"";
        } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) {
            EXPECT_LE(spin->minimumSizeHint().width(), spin->width())
                << WidgetName(*spin) << ": \"" << spin->text().toStdString() << "\"";
        } else if (auto* list = qobject_cast<QListWidget*>(w)) {
            const int indicator = list->style()->pixelMetric(QStyle::PM_IndicatorWidth);
            for (int i = 0; i < list->count(); ++i) {
                const QListWidgetItem* item = list->item(i);
                // Each item needs its text plus the check indicator and 8 px within its visual
                // rectangle.
                EXPECT_LE(fm.horizontalAdvance(item->text()) + indicator + 8,
                          list->visualItemRect(item).width())
                    << WidgetName(*list) << ": \"" << item->text().toStdString() << "\"";
            }
        }
    }
}

}  // namespace jovtest
