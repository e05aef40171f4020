#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <tcl.h>

#include "tcl_call.h"

// Tcl's process-wide set-up, undone when the program ends.
class TclLibrary {
public:
    explicit TclLibrary(const char* programPath);
    TclLibrary(const TclLibrary&) = delete;
    TclLibrary& operator=(const TclLibrary&) = delete;
    ~TclLibrary();
};

// An interpreter with Tk loaded: its main window "." is the editor's root window.
class TkRoot {
public:
    TkRoot();  // throws TclError, for example when there is no display

    Tcl_Interp* interp() const { return interp_.get(); }
    std::string call(std::initializer_list<TclObject> words) const { return tclCall(interp(), words); }

    void destroy() const;
    void mainloop() const;

private:
    struct Deleter {
        void operator()(Tcl_Interp* interp) const { Tcl_DeleteInterp(interp); }
    };
    std::unique_ptr<Tcl_Interp, Deleter> interp_;
};

// A global Tcl string variable under a fixed name, as bound to a widget's -textvariable.
class StringVariable {
public:
    StringVariable(const TkRoot& root, std::string name);

    const std::string& name() const { return name_; }
    void set(std::string_view text) const;

private:
    Tcl_Interp* interp_;
    std::string name_;
};

// A Tcl command under a fixed name that runs a C++ action; removed again with this object.
class TclCommand {
public:
    TclCommand(const TkRoot& root, std::string name, std::function<void()> action);
    TclCommand(const TclCommand&) = delete;
    TclCommand& operator=(const TclCommand&) = delete;
    ~TclCommand();

    const std::string& name() const { return name_; }

private:
    static int run(ClientData self, Tcl_Interp* interp, int, Tcl_Obj* const*);

    Tcl_Interp* interp_;
    std::string name_;
    std::function<void()> action_;
    Tcl_Command token_;
};
