// The module probe._probe: its exceptions, the settings record, and the parts bound in py_*.cpp.

#include <nlohmann/json.hpp>

#include "link/setting_names.h"
#include "probe_python.h"

namespace {

// A setting's value as the API and the command line name it: a number, or "tcp", "emulated".
py::object setting_value(const probe_settings& s, const char* name) {
  // All the settings are converted on each call and one entry is picked from them. A name that is
  // not among them makes at() throw rather than read as None.
  const nlohmann::json named = settings_by_name(s);
  const nlohmann::json& v = named.at(name);
  if (v.is_string()) return py::str(v.get<std::string>());
  return py::int_(v.get<int64_t>());
}

// Keys go in as the definitions table lists them, and a Python dict keeps that order, so as_dict()
// and repr() show it too.
py::dict settings_dict(const probe_settings& s) {
  py::dict d;
  for (const setting_definition& def : setting_definitions) d[def.name] = setting_value(s, def.name);
  return d;
}

void bind_settings(py::module_& m) {
  auto settings = py::class_<probe_settings>(m, "Settings", "The firmware's settings, by the command line's names.");
  for (const setting_definition& def : setting_definitions) {
    // The getter below captures this pointer, not the text, so the characters must live as long as
    // the class.
    const char* name = def.name;
    settings.def_property_readonly(name, [name](const probe_settings& s) { return setting_value(s, name); },
                                   def.kind == setting_definition::choice ? def.helps[1] : def.help);
  }
  settings.def_property_readonly("scanning", [](const probe_settings& s) { return s.data[start] == 1; })
      .def("as_dict", &settings_dict, "The settings as {name: value}, the names configure() takes.")
      .def("describe", &describe_settings, "What each setting means physically, as `probe_client settings` prints it.")
      .def("__eq__", [](const probe_settings& a, const probe_settings& b) { return a.data == b.data; })
      .def("__repr__", [](const probe_settings& s) {
        std::string text = "Settings(";
        // Built from the same dict as as_dict(). Python's repr puts quotes round a choice but not
        // a number, as in mode='tcp', count=3.
        const py::dict d = settings_dict(s);
        bool first = true;
        for (const auto& [name, value] : d) {
          text += (first ? "" : ", ") + name.cast<std::string>() + "=" + py::repr(value).cast<std::string>();
          first = false;
        }
        return text + ")";
      });
}

}  // namespace

PYBIND11_MODULE(_probe, m) {
  m.doc() = "The probe's receiving tool, bound for Python: settings, scans, sweeps, pictures, DICOM.";
  // The type is kept because StoreError derives from it. pybind11 tries the translator registered
  // last first, so store_error must come after probe_error, or its base's translator would catch
  // it as a plain ProbeError.
  auto probe_error_type = py::register_exception<probe_error>(m, "ProbeError", PyExc_RuntimeError);
  py::register_exception<firmware_error>(m, "FirmwareError", PyExc_ConnectionError);
  py::register_exception<store_error>(m, "StoreError", probe_error_type.ptr());
  bind_settings(m);
  bind_scan(m);
  bind_session(m);
  bind_recording(m);
}
