"""examples/first_scan.ipynb, executed as a reader runs it: nbclient with a real kernel, against
the real firmware on the simulated board."""

import os

import nbclient
import nbformat

NOTEBOOK = os.environ.get("PROBE_NOTEBOOK", "")


def test_the_notebook_runs_and_draws_the_picture(own_firmware):
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    code = [c for c in notebook.cells if c.cell_type == "code"]
    assert all(not c.outputs and c.execution_count is None for c in code), "the notebook is saved without outputs"
    # A failing cell raises CellExecutionError, which fails the test.
    nbclient.NotebookClient(notebook, timeout=120, kernel_name="python3",
                            resources={"metadata": {"path": str(own_firmware.workdir)}}).execute()
    pictures = [c for c in code if "picture = scan.bmode" in c.source]
    assert len(pictures) == 1
    assert any("image/png" in o.get("data", {}) for o in pictures[0].outputs), pictures[0].outputs
    text = "".join(o.get("text", "") for c in code for o in c.outputs)
    distance = float(text.split("at 30 and 60 mm: ")[1].split(" mm")[0])
    assert 31.0 < distance < 33.5, text
