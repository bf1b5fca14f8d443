"""Native part of daveve: the c_sdk extension module and its client library."""
