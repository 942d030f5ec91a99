// BearSSL's API, wherever the distribution installs its headers: Debian puts them in
// /usr/include/bearssl/, Arch flat in /usr/include. The build adds whichever folder holds
// bearssl_rsa.h to the include path, so the flat names are the ones that work everywhere.
#pragma once
#include <bearssl_hash.h>
#include <bearssl_rsa.h>
