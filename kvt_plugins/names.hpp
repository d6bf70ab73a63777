// Display names of plugin modules and checks, remembered per object for the whole run.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "kvt_plugins/plugin.hpp"

namespace kvt_plugins::names {

// The object's NAME when it has one, else _human_name of the last "."-separated part of its name.
// Computed at the first request for the object and remembered, keyed by identity, for the run: a
// NAME changed later does not change it.
std::string human_object_name(const PluginModulePtr& module);
std::string human_object_name(const PluginFunctionPtr& function);
std::string human_object_name(const BindingValue& object);
// An object without NAME or name: its text form.
std::string human_object_name(const Value& object);

// The identifier made readable: split at "_", the first part capitalised (first character upper
// case, the rest lower case, ASCII only), the parts joined by single blanks. "a__b" gives "A  b".
std::string _human_name(std::string_view name);

}  // namespace kvt_plugins::names

namespace kvt_plugins {
using names::_human_name;
using names::human_object_name;
}  // namespace kvt_plugins
