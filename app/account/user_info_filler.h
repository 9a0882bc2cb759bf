// The signed-in user's record from a sign-in reply, shared by the forms that
// sign in (the sign-in window, the account switch).
#pragma once

#include <json/json.h>

#include <string>

#include "app/core/user_manager.h"

namespace account {

// Fills every service field of the record from the reply's "data" (a key
// that is missing or of another type reads as 0, false or empty; texts are
// kept as UTF-8). "replacementWhiteUser" comes from
// "halvexReplacementWhiteUser" when the reply has that key.
void fillUserInfo(UserInfo& user, const Json::Value& data);
// The same for a refresh of a record already filled: only the keys that
// "data" carries change their fields; a key the reply leaves out keeps the
// value held (the user's id and phone above all, which later requests use).
void updateUserInfo(UserInfo& user, const Json::Value& data);

// Whether a sign-in reply's "data" opens a session: a user id above 0 and a
// token, read as fillUserInfo reads them. A success without them is no
// sign-in: taken, the program would run as user 0 and the next start would
// sign in as nobody.
bool opensSession(const Json::Value& data);

// Under the user-state lock: fills the signed-in user's record from "data",
// with `password` the digest the sign-in sent (empty for none). Then writes
// the settings the next start reads ("userId", "mobilePhone", "token",
// "nickName", "userImg", "couponNumber", "accountBalance") and saves the
// account in the saved-account list. Returns a copy of the record.
UserInfo storeSignedInUser(const Json::Value& data, const std::string& passwordDigest);

// The same for a switch to a saved account: the record keeps the saved
// phone (not the reply's) and the saved password text as the database gave
// it; "autoLogin" 1 follows the other settings, so that the next start
// signs in at once.
UserInfo storeSwitchedUser(const Json::Value& data, const std::string& savedPhone, const std::string& savedPassword);

}  // namespace account
