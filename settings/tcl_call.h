#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <tcl.h>

// A failed Tcl command, carrying the interpreter's error message.
class TclError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A counted reference to one Tcl value.
class TclObject {
public:
    // Implicit, so that command words can be written as plain texts.
    TclObject(std::string_view text);    // NOLINT(google-explicit-constructor)
    TclObject(const char* text);         // NOLINT(google-explicit-constructor)
    TclObject(const std::string& text);  // NOLINT(google-explicit-constructor)
    static TclObject list(const std::vector<std::string>& items);

    TclObject(const TclObject& other);
    TclObject& operator=(const TclObject& other);
    ~TclObject();

    Tcl_Obj* get() const { return object_; }

private:
    explicit TclObject(Tcl_Obj* object);
    Tcl_Obj* object_;
};

// Runs one command given word by word and returns its result. Every word reaches the command as a value and
// is never parsed as script, so no text shown in the window can run a command.
std::string tclCall(Tcl_Interp* interp, std::initializer_list<TclObject> words);
