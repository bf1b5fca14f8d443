"""Native part of daveve: the c_sdk extension module and its client library.

Importing the package imports the module, then `records`, which registers
with copy_reg how the module's records are copied and pickled. That needs the
classes, which exist only once c_sdk has run, so it cannot wait for the
user's own import of c_sdk: it is done here, which every route to the module
passes first (`from daveve.csdk import c_sdk`, `import daveve.csdk.c_sdk`, and
a process that unpickles a record, whose pickle names daveve.csdk.records).
"""
from __future__ import absolute_import

from daveve.csdk import c_sdk
from daveve.csdk import records  # registers on import
