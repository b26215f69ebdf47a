#pragma once
// Start-up's look at who else may get at the state: a state file, or a directory holding one,
// that the group or others may read or write is named in one warning, however many state files
// share the directory. The files hold password hashes and the digests of log-ins and sessions;
// a directory others may write lets them replace a file. Nothing is changed here: the operator
// decides (a shared group may be intended).

#include <string>
#include <vector>

#include "store_paths.hpp"

// One warning text per file or directory, in the order of `files`, each file before its
// directory. A file or directory that does not exist (yet) is passed over; the server makes
// its files 0600 itself. Texts read, for example,
//   "the accounts file /srv/accounts.txt is readable by other users (mode 0644): chmod 600 it"
//   "the state directory /srv is readable and writable by other users (mode 0777): chmod 700 it"
std::vector<std::string> state_permission_warnings(const std::vector<StoreFile>& files);
