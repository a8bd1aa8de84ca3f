// The settings window of the desktop program: edits the main keys of the configuration
// file and the test and action switches, tests that the file can be written, shows the
// links, and detects, inspects and installs the systemd service that runs the console agent
// from the program's folder.
#pragma once

#include <sys/types.h>

#include <QDialog>

#include <functional>
#include <string>

#include "config/config.h"
#include "gui/dialogs.h"
#include "gui/settings_store.h"
#include "runtime/service_installer.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QWidget;

namespace jov::gui {

class TBackgroundCommand;
class TVevazoForm;

// What `systemctl status` told about the service.
struct TServiceStatus {
    bool Installed = false;  // the unit's description is in the output
    std::string UnitFileState;  // from the "Loaded:" line: "enabled", "disabled", ...
    std::string ActiveState;    // from the "Active:" line: "active (running)", ...
};
TServiceStatus ParseServiceStatus(const std::string& output);

struct TSettingsWindowEnv {
    TServiceInstallEnv Service;
    // Besides root, the owner whose folders a root service may run a program from.
    uid_t TrustedOwner = 0;
};

class TMainConfigForm : public QDialog {
public:
    // dialogs may be null: then real message boxes over this window are used.
    TMainConfigForm(ISettingsStore& store, IDialogs* dialogs, TSettingsWindowEnv env,
                    QWidget* parent = nullptr);
    ~TMainConfigForm() override;

    // Reloads the controls from the configuration file; clears the modified flag.
    void LoadSettingsToControls();
    // Checks every value; on success takes them over, saves and clears the modified flag.
    bool ValidateAndApply();
    // The management-console link's state, set before each showing.
    void SetManagerConnected(bool connected) { managerConnected_ = connected; }
    bool Modified() const { return modified_; }
    // Whether a systemctl run started by the window has not answered yet.
    bool ServiceBusy() const;

    // The install button.
    void ServiceBtnClick();

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void FillTestLists(const TAgentConfig& cfg);
    void ShowSettingsState(bool modified);
    void MarkModified();
    void ManagerChkClick();
    void FormActivate();
    void ShowServiceStatus();
    void ServiceStatusAnswered(const std::string& output);
    void SetAllChecks(QListWidget* list, bool checked);
    bool Refuse(const std::string& text, QWidget* control);
    void SetServiceButtonIdle();

    ISettingsStore& store_;
    std::unique_ptr<TQtDialogs> ownDialogs_;
    IDialogs& dialogs_;
    TSettingsWindowEnv env_;
    bool modified_ = false;
    bool managerConnected_ = false;
    bool loading_ = false;
    bool systemdFound_ = false;
    // The write test failed at this showing; the warning follows the first paint.
    bool writeTestFailed_ = false;

    QTabWidget* pages_ = nullptr;
    QLineEdit* hostEdit_ = nullptr;
    QSpinBox* portEdit_ = nullptr;
    QLineEdit* nameEdit_ = nullptr;
    QLineEdit* pswdEdit_ = nullptr;
    QLineEdit* commentEdit_ = nullptr;
    QListWidget* testsBox_ = nullptr;
    QListWidget* actionsBox_ = nullptr;
    QCheckBox* logOkChk_ = nullptr;
    QLineEdit* logOkEdit_ = nullptr;
    QCheckBox* logErrChk_ = nullptr;
    QLineEdit* logErrEdit_ = nullptr;
    QCheckBox* managerChk_ = nullptr;
    QLabel* managerHostLbl_ = nullptr;
    QLabel* managerPortLbl_ = nullptr;
    QLineEdit* managerHostEdit_ = nullptr;
    QSpinBox* managerPortEdit_ = nullptr;
    QLabel* panel1_ = nullptr;
    QLabel* panel2_ = nullptr;
    QLabel* badConnText_ = nullptr;
    QLineEdit* appStatusText_ = nullptr;
    QLineEdit* sStatusText_ = nullptr;
    QLineEdit* sStateText_ = nullptr;
    QLineEdit* optStatusText_ = nullptr;
    QPushButton* serviceBtn_ = nullptr;
    TBackgroundCommand* systemctl_ = nullptr;
};

// Lets the main window's settings button (and the start-up) show the settings window: it
// is created on first use, reloaded before every later showing, and shown modally.
void InstallSettingsWindow(TVevazoForm& mainWindow, ISettingsStore& store,
                           std::function<bool()> managerConnected,
                           TSettingsWindowEnv env = {}, IDialogs* dialogs = nullptr);

}  // namespace jov::gui
