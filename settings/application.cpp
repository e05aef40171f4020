/*
 * Builds the options window on the Tk root. It has three rows, each with a label and a read-only
 * combo box tied to a string variable that is preset from the options, and a button row below
 * them. Save reads the text each combo shows, hands it to the options writer with the options file
 * name and closes the window. Cancel only closes it.
 */
#include "application.h"

#include <string>

#include "console.h"

namespace {

// The combo boxes' natural width in characters. At the toolkit's default of 20 the combo column alone asks for
// two thirds of the 300 pixels and the grid takes the shortfall from the labels too, cutting their texts; 10
// still holds the longest listed value, and the column is then as wide as the "Save Settings" button needs.
constexpr std::string_view kComboWidth = "10";

}  // namespace

Application::Application(const TkRoot& master, Options& options)
    : master(master),
      options(options),
      cancelCommand(master, "Cancel", [this] { Cancel(); }),
      saveCommand(master, "optionsSave", [this] { optionsSave(); }),
      version(kEditorTitle),
      backColour("dark grey"),
      sliding(master, "sliding"),
      slidings{"1", "2", "3", "4", "5"},
      panel(master, "panel"),
      panels{"Disabled", "Enabled"},
      bright(master, "bright"),
      brights{"1", "2", "3", "4", "5", "6", "7"} {
    // The window opens at 300 by 106 pixels and may not be made narrower than 300.
    master.call({"wm", "title", ".", version});
    master.call({"wm", "geometry", ".", "300x106"});
    master.call({"wm", "minsize", ".", "300", "105"});
    master.call({".", "configure", "-background", backColour});

    // The starting text of each combo comes from the loaded options.
    const ShownValues initial = initialShownValues(options);
    createLabel(slidingText, "Sliding Delay", 0);
    createCombo(slidingCombo, sliding, slidings, 0);
    sliding.set(initial.sliding);

    createLabel(panelText, "Front LED Panel", 1);
    createCombo(panelCombo, panel, panels, 1);
    panel.set(initial.panel);

    createLabel(brightText, "LED Brightness", 2);
    createCombo(brightCombo, bright, brights, 2);
    bright.set(initial.bright);

    createButton(cancelButton, "Cancel", cancelCommand, 0);
    createButton(saveButton, "Save Settings", saveCommand, 1);

    // Equal weights split any extra width between the label column and the combo column.
    master.call({"grid", "columnconfigure", ".", "0", "-weight", "1"});
    master.call({"grid", "columnconfigure", ".", "1", "-weight", "1"});
}

// Closes the window without writing the options file.
void Application::Cancel() { master.destroy(); }

void Application::optionsSave() {
    // The values are read from the combos when the button is clicked, so they are whatever the
    // user picked last.
    const ShownValues shown{
        .sliding = shownText(slidingCombo),
        .panel = shownText(panelCombo),
        .bright = shownText(brightCombo),
    };
    ::optionsSave(options, shown, say, kOptionsFileName);
    master.destroy();
}

void Application::createLabel(const Widget& label, std::string_view text, int row) {
    master.call({"label", label.path, "-text", text});
    place(label, 0, row);
}

void Application::createCombo(const Widget& combo, const StringVariable& variable,
                              const std::vector<std::string>& values, int row) {
    master.call({"ttk::combobox", combo.path, "-textvariable", variable.name(), "-width", kComboWidth});
    // The read-only state lets the user pick only a listed value, not type one.
    master.call({combo.path, "configure", "-values", TclObject::list(values), "-state", "readonly"});
    place(combo, 1, row);
}

void Application::createButton(const Widget& button, std::string_view text, const TclCommand& command, int column) {
    master.call({"ttk::button", button.path, "-text", text, "-command", command.name()});
    // Row 3 lies below the three label and combo rows.
    place(button, column, 3);
}

void Application::place(const Widget& widget, int column, int row) {
    // Sticky east-west stretches each widget across its grid cell, with two pixels of padding on
    // each side.
    master.call({"grid", widget.path, "-column", std::to_string(column), "-row", std::to_string(row), "-sticky", "ew",
                 "-padx", "2", "-pady", "2"});
}

std::string Application::shownText(const Widget& combo) const { return master.call({combo.path, "get"}); }
