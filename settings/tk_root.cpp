/*
 * Binds Tcl and Tk lifetimes to C++ objects. TclLibrary does the process-wide set-up and calls
 * Tcl_Finalize when it is destroyed. TkRoot owns one interpreter with Tk loaded. StringVariable
 * and TclCommand keep only the root's raw interpreter pointer, so they must be destroyed before
 * the root. They reach the interpreter only through tclCall or the Tcl variable and command calls.
 */
#include "tk_root.h"

#include <exception>
#include <utility>

#include <tk.h>

TclLibrary::TclLibrary(const char* programPath) { Tcl_FindExecutable(programPath); }

TclLibrary::~TclLibrary() { Tcl_Finalize(); }

// interp_ already owns the interpreter when the body runs, so a failed Tcl_Init or Tk_Init that
// throws still deletes it.
TkRoot::TkRoot() : interp_(Tcl_CreateInterp()) {
    if (Tcl_Init(interp()) != TCL_OK || Tk_Init(interp()) != TCL_OK) {
        throw TclError(Tcl_GetStringResult(interp()));
    }
}

void TkRoot::destroy() const {
    // Destroying a window that is already gone is no error: every way out may come here.
    if (Tk_MainWindow(interp()) != nullptr) call({"destroy", "."});
}

void TkRoot::mainloop() const { Tk_MainLoop(); }

// Setting the variable to empty creates it as a global before any widget names it.
StringVariable::StringVariable(const TkRoot& root, std::string name) : interp_(root.interp()), name_(std::move(name)) {
    set("");
}

void StringVariable::set(std::string_view text) const {
    const TclObject value(text);
    if (Tcl_SetVar2Ex(interp_, name_.c_str(), nullptr, value.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
        throw TclError(Tcl_GetStringResult(interp_));
    }
}

// Members are initialised in declaration order, so name_ and action_ are ready before the command
// is registered with `this` as client data. Copying is deleted because the registration holds this
// object's address.
TclCommand::TclCommand(const TkRoot& root, std::string name, std::function<void()> action)
    : interp_(root.interp()),
      name_(std::move(name)),
      action_(std::move(action)),
      token_(Tcl_CreateObjCommand(interp_, name_.c_str(), &TclCommand::run, this, nullptr)) {}

TclCommand::~TclCommand() { Tcl_DeleteCommandFromToken(interp_, token_); }

// The arguments are ignored; each call runs the stored action.
int TclCommand::run(ClientData self, Tcl_Interp* interp, int, Tcl_Obj* const*) {
    // No C++ exception may cross the Tcl library.
    try {
        static_cast<TclCommand*>(self)->action_();
        return TCL_OK;
    } catch (const std::exception& error) {
        // The exception text becomes the command's error result, so it reaches Tcl as a normal
        // command error.
        Tcl_SetObjResult(interp, Tcl_NewStringObj(error.what(), -1));
        return TCL_ERROR;
    }
}
