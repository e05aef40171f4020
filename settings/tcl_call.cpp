/*
 * Wraps Tcl values in counted references and runs commands built from them. Each TclObject holds
 * exactly one reference on its Tcl_Obj: it is taken in the private constructor and dropped in the
 * destructor, so a new object made from text lives as long as its wrappers do. tclCall passes the
 * words' objects to Tcl_EvalObjv at global level and turns any status other than TCL_OK into a
 * TclError carrying the interpreter's result.
 */
#include "tcl_call.h"

#include <climits>

namespace {

// Tcl takes lengths as int, so a size above INT_MAX throws here instead of wrapping to a negative
// length.
int tclLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long for Tcl");
    return static_cast<int>(size);
}

}  // namespace

// Every other constructor ends here, so each wrapper owns one reference; the object is released
// when its last holder lets go.
TclObject::TclObject(Tcl_Obj* object) : object_(object) { Tcl_IncrRefCount(object_); }

TclObject::TclObject(std::string_view text) : TclObject(Tcl_NewStringObj(text.data(), tclLength(text.size()))) {}

TclObject::TclObject(const char* text) : TclObject(std::string_view(text)) {}

TclObject::TclObject(const std::string& text) : TclObject(std::string_view(text)) {}

TclObject TclObject::list(const std::vector<std::string>& items) {
    TclObject result(Tcl_NewListObj(0, nullptr));
    for (const auto& item : items) {
        // The element is created with no reference of its own; appending it gives the list the
        // only one.
        Tcl_ListObjAppendElement(nullptr, result.get(), Tcl_NewStringObj(item.data(), tclLength(item.size())));
    }
    return result;
}

TclObject::TclObject(const TclObject& other) : TclObject(other.object_) {}

// Incrementing before decrementing keeps self-assignment from freeing the object while it is still
// held.
TclObject& TclObject::operator=(const TclObject& other) {
    Tcl_IncrRefCount(other.object_);
    Tcl_DecrRefCount(object_);
    object_ = other.object_;
    return *this;
}

TclObject::~TclObject() { Tcl_DecrRefCount(object_); }

std::string tclCall(Tcl_Interp* interp, std::initializer_list<TclObject> words) {
    std::vector<Tcl_Obj*> objects;
    objects.reserve(words.size());
    for (const auto& word : words) objects.push_back(word.get());
    const int status = Tcl_EvalObjv(interp, tclLength(objects.size()), objects.data(), TCL_EVAL_GLOBAL);
    // The result is copied before any throw, so the message stays valid once the exception leaves
    // the interpreter.
    const std::string result = Tcl_GetStringResult(interp);
    if (status != TCL_OK) throw TclError(result);
    return result;
}
