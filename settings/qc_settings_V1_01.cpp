// The settings editor: one window in which the user picks the options that the connector reads at its next start.
#include <csignal>
#include <exception>
#include <iostream>

#include "application.h"
#include "console.h"
#include "editor_options.h"
#include "tk_root.h"

int main(int /*argc*/, char** argv) {
    // Started without a usable console the lines are simply lost; a closed pipe must not end the editor.
    std::signal(SIGPIPE, SIG_IGN);
    // Under a file-size limit a save must fail with EFBIG, which keeps the old text, rather than be killed part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        say(kEditorTitle);
        Options options = optionsRead(say, kOptionsFileName);
        const TclLibrary tcl(argv[0]);
        const TkRoot root;
        Application app(root, options);
        root.mainloop();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "qc_settings_V1_01: " << error.what() << std::endl;
        return 1;
    }
}
