// probe.open_recording: a recording directory read back as the Scan its scan returned.

#include "probe_python.h"

void bind_recording(py::module_& m) {
  m.def("open_recording", [](const std::string& dir) -> py::object {
    throw probe_error("cannot read " + dir + " yet");
  }, py::arg("dir"));
}
