/*
 * Hands a token maker's result or error to the handler held in its event field, on the calling
 * thread and with the component itself as Sender; without a handler the result is dropped.
 */
#include "jovHTTP_Classes.h"

namespace jov {

void TjovHTTPComponentClientAuthToken_Base::DoAuthToken(const std::string& ATokenType, const std::string& AToken,
                                                        const std::string& AData) {
    if (OnAuthToken) OnAuthToken(this, ATokenType, AToken, AData);
}

void TjovHTTPComponentClientAuthToken_Base::DoAuthTokenError(const std::string& AError,
                                                             const std::string& AErrorDescription,
                                                             const std::string& AData) {
    if (OnAuthTokenError) OnAuthTokenError(this, AError, AErrorDescription, AData);
}

} // namespace jov
