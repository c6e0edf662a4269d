// The HTTP server's test routes driven by Go's net/http (one kept-alive Transport). Usage:
// go run go_client.go PORT TOKEN. Prints one line per check and exits 1 when any failed.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net/http"
	"net/http/httptrace"
	"os"
	"strings"
)

var failed = false

func check(name string, ok bool, detail interface{}) {
	if ok {
		fmt.Println("ok  ", name)
		return
	}
	failed = true
	fmt.Println("FAIL", name, detail)
}

// A request on the shared client; whether it went over a connection used before, its status
// and its whole body.
func send(client *http.Client, method, url string, body io.Reader, header map[string]string) (bool, int, []byte, error) {
	request, err := http.NewRequest(method, url, body)
	if err != nil {
		return false, 0, nil, err
	}
	for name, value := range header {
		request.Header.Set(name, value)
	}
	reused := false
	trace := &httptrace.ClientTrace{GotConn: func(info httptrace.GotConnInfo) { reused = info.Reused }}
	request = request.WithContext(httptrace.WithClientTrace(request.Context(), trace))
	response, err := client.Do(request)
	if err != nil {
		return reused, 0, nil, err
	}
	defer response.Body.Close()
	read, err := io.ReadAll(response.Body)
	return reused, response.StatusCode, read, err
}

func code(body []byte) string {
	var value struct {
		Code string `json:"code"`
	}
	if json.Unmarshal(body, &value) != nil {
		return ""
	}
	return value.Code
}

// Reads a body in pieces with no length known, so the client sends it chunked.
type pieces struct{ rest []byte }

func (p *pieces) Read(out []byte) (int, error) {
	if len(p.rest) == 0 {
		return 0, io.EOF
	}
	n := copy(out, p.rest[:min(len(p.rest), 65536)])
	p.rest = p.rest[n:]
	return n, nil
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func main() {
	// The server's words about a connection it did not expect to answer on ("Unsolicited
	// response received on idle HTTP channel") fail the run.
	var logged bytes.Buffer
	log.SetOutput(&logged)
	port, token := os.Args[1], os.Args[2]
	base := "http://127.0.0.1:" + port + "/api"
	auth := map[string]string{"Authorization": "Bearer " + token}
	asJSON := map[string]string{"Authorization": "Bearer " + token, "Content-Type": "application/json"}
	client := &http.Client{Transport: &http.Transport{MaxIdleConnsPerHost: 1, MaxConnsPerHost: 1}}

	_, status, body, err := send(client, "HEAD", base+"/info", nil, nil)
	check("go: HEAD without the token is 401 with no body", err == nil && status == 401 && len(body) == 0, fmt.Sprint(status, err))
	reused, status, body, err := send(client, "GET", base+"/info", nil, auth)
	check("go: the GET after it is answered on the same connection", err == nil && status == 200 && reused &&
		strings.Contains(string(body), "test server"), fmt.Sprint(status, reused, err))
	_, status, _, err = send(client, "GET", base+"/info", nil, map[string]string{"Authorization": "bearer " + token})
	check("go: the scheme in lower case is the same scheme", err == nil && status == 200, fmt.Sprint(status, err))

	big := append(append([]byte(`{"title":"big","content":"`), bytes.Repeat([]byte("x"), 20<<20)...), []byte(`"}`)...)
	_, status, body, err = send(client, "POST", base+"/items", bytes.NewReader(big), asJSON)
	check("go: an upload over the limit with a length gets its 400", err == nil && status == 400 && code(body) == "invalid",
		fmt.Sprint(status, err))
	_, status, body, err = send(client, "POST", base+"/items", &pieces{big}, asJSON)
	check("go: an upload over the limit chunked gets its 400", err == nil && status == 400 && code(body) == "invalid",
		fmt.Sprint(status, err))
	_, status, body, err = send(client, "POST", base+"/items", strings.NewReader(`{"title":"n"}`), asJSON)
	check("go: a body within the limit after them", err == nil && status == 201 && strings.Contains(string(body), `"n"`),
		fmt.Sprint(status, err))

	check("go: the client logged nothing about the connection", logged.Len() == 0, logged.String())
	if failed {
		os.Exit(1)
	}
}
