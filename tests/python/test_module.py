"""Import of pyrelay: what the module registers and exports, and how it fails without NumPy."""

import subprocess
import sys

import pytest

import pyrelay

TEST_FUNCTIONS = [
    "test_metadata_to_dict",
    "test_datasets_to_dict",
    "test_dict_to_readholder",
    "test_readholder_to_dict",
    "test_str_list_concat",
    "test_config_details_to_dict",
    "test_hold_lock_until_calls_end",
    "test_hold_lock_until_taking_back",
]

ENUMERATIONS = {
    "status": [
        "disconnected",
        "preparing_connection",
        "loading_config",
        "loading_alignment_index",
        "loading_bed_file",
        "connecting",
        "connected",
        "error_state",
    ],
    "result": [
        "success",
        "no_connection",
        "already_connected",
        "not_ready",
        "timed_out",
        "invalid_response",
        "basecall_config_unavailable",
        "barcode_kit_unavailable",
        "align_index_unavailable",
        "bed_file_unavailable",
        "file_load_timeout",
        "failed",
        "bad_request",
        "bad_reply",
        "invalid_aligner_options",
    ],
    "pass_read_result": ["read_accepted", "not_accepting_reads", "queue_full", "bad_read"],
    "read_priority": ["high_priority", "medium_priority", "low_priority"],
}


def test_module_registers_the_client_class_and_the_test_functions_in_order():
    public = [name for name in vars(pyrelay) if not name.startswith("__")]
    assert public == ["SeqRelay"] + TEST_FUNCTIONS
    assert pyrelay.__doc__ is None
    assert not hasattr(pyrelay, "__version__")


def test_init_function_is_the_only_exported_symbol():
    symbols = subprocess.run(
        ["nm", "-D", "--defined-only", pyrelay.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split()
    # nm prints address, kind and name; version-node markers (kind A) are not symbols of ours.
    names = [
        symbols[i + 2] for i in range(0, len(symbols), 3) if symbols[i + 1] != "A"
    ]
    assert names == ["PyInit_pyrelay"]


def test_import_without_numpy_fails_with_the_cause_attached():
    script = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "try:\n"
        "    import pyrelay\n"
        "except ImportError as error:\n"
        "    print(error)\n"
        "    print(isinstance(error.__cause__, ImportError))\n"
        "else:\n"
        "    print('imported')\n"
    )
    run = subprocess.run(
        [sys.executable, "-c", script], check=True, capture_output=True, text=True
    )
    assert run.stdout.splitlines() == ["initialization failed", "True"]


@pytest.mark.parametrize("enumeration,names", ENUMERATIONS.items())
def test_enumerations_are_numbered_in_order_and_exported_into_the_class(enumeration, names):
    enum_type = getattr(pyrelay.SeqRelay, enumeration)
    assert list(enum_type.__members__) == names
    for number, name in enumerate(names):
        member = getattr(enum_type, name)
        assert int(member) == number
        assert member.name == name
        assert getattr(pyrelay.SeqRelay, name) is member
        assert enum_type(number) == member


def test_enumeration_values_have_no_arithmetic_and_unique_names():
    with pytest.raises(TypeError):
        pyrelay.SeqRelay.success + 1
    all_names = [name for names in ENUMERATIONS.values() for name in names]
    assert len(all_names) == len(set(all_names))
