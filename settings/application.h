/*
 * Declares the editor window, bound for its whole life to a Tk root and to the options it edits.
 * Each setting has a label, a string variable, its list of choices and a combo box, and two
 * buttons carry the cancel and save commands.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "editor_options.h"
#include "tk_root.h"

inline constexpr std::string_view kEditorTitle = "QC Settings V1.01";

// The editor's window: every widget is a child of the root window, under a fixed path name.
class Application {
public:
    // Keeps master and options as references, so both must outlive the window.
    Application(const TkRoot& master, Options& options);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Both end the program: they destroy the root window, which ends the event loop.
    void Cancel();
    void optionsSave();

private:
    // Holds only a Tk path name; the fixed names below must all differ, since Tk allows one widget
    // per path.
    struct Widget {
        std::string path;
    };

    void createLabel(const Widget& label, std::string_view text, int row);
    void createCombo(const Widget& combo, const StringVariable& variable, const std::vector<std::string>& values,
                     int row);
    void createButton(const Widget& button, std::string_view text, const TclCommand& command, int column);
    void place(const Widget& widget, int column, int row);
    std::string shownText(const Widget& combo) const;

    const TkRoot& master;
    Options& options;
    TclCommand cancelCommand;
    TclCommand saveCommand;
    std::string version;
    std::string backColour;
    Widget slidingText{".slidingText"};
    StringVariable sliding;
    std::vector<std::string> slidings;
    Widget slidingCombo{".slidingCombo"};
    Widget panelText{".panelText"};
    StringVariable panel;
    std::vector<std::string> panels;
    Widget panelCombo{".panelCombo"};
    Widget brightText{".brightText"};
    StringVariable bright;
    std::vector<std::string> brights;
    Widget brightCombo{".brightCombo"};
    Widget cancelButton{".cancelButton"};
    Widget saveButton{".saveButton"};
};
