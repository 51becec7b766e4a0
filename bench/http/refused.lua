-- (a) An unsigned form POST: the service refuses it at the signature check.
wrk.method = "POST"
wrk.body = "clubid=12"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
