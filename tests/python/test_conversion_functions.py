"""The module's test functions: fixed inputs through the conversions, compared value by value."""

import numpy as np
import pytest

import pyrelay

MEDIUM = pyrelay.SeqRelay.read_priority.medium_priority

DOCUMENTATION = {
    "test_metadata_to_dict": "Helper function for use in testing conversion of Metadata objects "
    "to a Python dicts",
    "test_datasets_to_dict": "Helper function for use in testing conversion of DatasetMap objects "
    "to Python dicts.",
    "test_dict_to_readholder": "Helper function for use in testing conversion of python dict to "
    "ReadHolder object.",
    "test_readholder_to_dict": "Helper function for use in testing conversion of a ReadHolder "
    "object to a python dict.",
    "test_str_list_concat": "Helper function for use in testing the str_list_to_std_string() "
    "function.",
    "test_config_details_to_dict": "Helper function for use in testing the "
    "config_details_to_dict() function.",
}


def assert_array(array, dtype, values):
    assert isinstance(array, np.ndarray)
    assert array.dtype == dtype
    assert array.shape == (len(values),)
    np.testing.assert_array_equal(array, values)
    # A copy of its own: it stays valid and changeable after the read is gone.
    assert array.flags.owndata and array.flags.writeable


@pytest.mark.parametrize("name,text", DOCUMENTATION.items())
def test_documentation_texts(name, text):
    assert text in getattr(pyrelay, name).__doc__


def test_metadata_keeps_types_and_comes_out_in_key_order():
    result = pyrelay.test_metadata_to_dict()
    # float values were stored as 32-bit floats and come back widened, not as the literal.
    assert result == {
        "channel": 4,
        "daq_scaling": 2.700000047683716,
        "duration": 12000450138,
        "read_id": "Test read-id",
    }
    assert list(result) == ["channel", "daq_scaling", "duration", "read_id"]
    assert [type(value) for value in result.values()] == [int, float, int, str]


def test_config_details_to_dict():
    result = pyrelay.test_config_details_to_dict()
    assert list(result.items()) == [
        ("config_name", "test_config_filename.cfg"),
        ("duplex", False),
        ("model_stride", 1),
        ("model_type", "test_model_type"),
        ("model_version_id", "test_model_version_id"),
    ]
    assert result["duplex"] is False


def test_datasets_become_arrays_and_text():
    result = pyrelay.test_datasets_to_dict()
    assert list(result) == ["raw_data", "sequence"]
    assert_array(result["raw_data"], np.int16, np.arange(1000))
    assert result["sequence"] == "ACGTCGTGTT"


def test_read_dictionary_converts_into_a_read_and_back():
    result = pyrelay.test_dict_to_readholder()
    assert list(result) == ["read_tag", "sub_tag", "priority", "metadata", "datasets"]
    assert result["read_tag"] == 4294967286
    assert result["sub_tag"] == 0
    assert result["priority"] == MEDIUM
    assert type(result["priority"]) is type(MEDIUM)
    assert list(result["metadata"].items()) == [
        ("daq_offset", 1.5),
        ("daq_scaling", 2.5),
        ("read_id", "test_read"),
        ("sampling_rate", 5.5),
        ("start_time", 6),
    ]
    assert list(result["datasets"]) == ["raw_data"]
    assert_array(result["datasets"]["raw_data"], np.int16, np.arange(100))


def test_read_converts_into_a_dictionary():
    result = pyrelay.test_readholder_to_dict()
    assert result["read_tag"] == 4294967286
    assert result["sub_tag"] == 0
    assert result["priority"] == MEDIUM
    assert type(result["priority"]) is type(MEDIUM)
    assert list(result["metadata"].items()) == [
        ("channel", 4),
        ("daq_offset", 1.7999999523162842),
        ("daq_scaling", 2.700000047683716),
        ("duration", 12000450138),
        ("read_id", "Test read-id"),
    ]
    assert_array(result["datasets"]["raw_data"], np.int16, np.arange(1000))
    assert result["datasets"]["sequence"] == "ACGTCGTGTT"
    assert list(result["datasets"]) == ["raw_data", "sequence"]


@pytest.mark.parametrize(
    "elements,expected",
    [
        ([], (True, "")),
        (["a", "b"], (True, "a b")),
        (["kit_24_dual", "kit_12_single", "kit_96"], (True, "kit_24_dual kit_12_single kit_96")),
        (["a", 3, "b"], (False, "a")),
        ([3, "a"], (False, "")),
        ([b"a"], (False, "")),
        # An empty element adds nothing first, and a second space after text.
        (["", "a"], (True, "a")),
        (["a", "", "b"], (True, "a  b")),
        (["é", "ü"], (True, "é ü")),
    ],
)
def test_str_list_concat(elements, expected):
    assert pyrelay.test_str_list_concat(elements) == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda: pyrelay.test_str_list_concat(("a", "b")),
        lambda: pyrelay.test_str_list_concat("ab"),
        lambda: pyrelay.test_str_list_concat(),
        lambda: pyrelay.test_str_list_concat(list=["a"]),
        lambda: pyrelay.test_metadata_to_dict(1),
    ],
)
def test_arguments_of_the_wrong_kind_are_refused(call):
    with pytest.raises(TypeError):
        call()
