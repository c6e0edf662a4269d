// The agent's note routes and If-Match, driven by Go's net/http (one kept-alive Transport).
// Usage: go run go_if_match.go PORT TOKEN. Prints one line per check and exits 1 when any failed.
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"strings"
)

func main() {
	port, token := os.Args[1], os.Args[2]
	base := "http://127.0.0.1:" + port + "/etapi"
	client := &http.Client{}
	send := func(method, url, body, ifMatch string) (*http.Response, map[string]interface{}) {
		request, err := http.NewRequest(method, url, strings.NewReader(body))
		if err != nil {
			panic(err)
		}
		request.Header.Set("Authorization", "Bearer "+token)
		if body != "" {
			request.Header.Set("Content-Type", "application/json")
		}
		if ifMatch != "" {
			request.Header.Set("If-Match", ifMatch)
		}
		response, err := client.Do(request)
		if err != nil {
			panic(err)
		}
		defer response.Body.Close()
		read, _ := io.ReadAll(response.Body)
		value := map[string]interface{}{}
		_ = json.Unmarshal(read, &value)
		return response, value
	}
	_, made := send("POST", base+"/notes", `{"title":"n","content":"one"}`, "")
	id, _ := made["id"].(string)
	read, _ := send("GET", base+"/notes/"+id, "", "")
	tag := read.Header.Get("ETag")
	first, _ := send("PUT", base+"/notes/"+id, `{"content":"two"}`, tag)
	second, refused := send("PUT", base+"/notes/"+id, `{"content":"three"}`, tag)
	_, now := send("GET", base+"/notes/"+id, "", "")
	gone, _ := send("DELETE", base+"/notes/"+id, "", tag)
	ok := id != "" && tag != "" && first.StatusCode == 200 && second.StatusCode == 412 &&
		refused["code"] == "precondition_failed" && now["content"] == "two" && gone.StatusCode == 412
	if !ok {
		fmt.Println("FAIL go: the current tag writes, the stale one is 412 and changes nothing", id, tag,
			first.StatusCode, second.StatusCode, refused["code"], now["content"], gone.StatusCode)
		os.Exit(1)
	}
	fmt.Println("ok   go: the current tag writes, the stale one is 412 and changes nothing")
}
