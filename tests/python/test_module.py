import pyrelay


def test_module_imports_with_docstring():
    assert pyrelay.__doc__
