// The message boxes of the desktop program behind a small interface, so that tests answer
// them instead of a person.
#pragma once

#include <string>

class QWidget;

namespace jov::gui {

enum class TAnswer { Yes, No, Cancel };

class IDialogs {
public:
    virtual ~IDialogs() = default;
    // A question with Yes and No, and Cancel when asked for.
    virtual TAnswer Ask(const std::string& text, bool withCancel) = 0;
    virtual void Warn(const std::string& text) = 0;
    virtual void Inform(const std::string& text) = 0;
    // An error box with the given title.
    virtual void Error(const std::string& title, const std::string& text) = 0;
};

// Real message boxes over `parent` (may be null).
class TQtDialogs : public IDialogs {
public:
    explicit TQtDialogs(QWidget* parent = nullptr) : parent_(parent) {}
    void SetParent(QWidget* parent) { parent_ = parent; }
    TAnswer Ask(const std::string& text, bool withCancel) override;
    void Warn(const std::string& text) override;
    void Inform(const std::string& text) override;
    void Error(const std::string& title, const std::string& text) override;

private:
    QWidget* parent_;
};

}  // namespace jov::gui
