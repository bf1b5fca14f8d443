"""Constants shared by the daveve package and its native module."""

# Status that every native call returns on success.
CSDK_OPERATE_SUCCESS = 0
